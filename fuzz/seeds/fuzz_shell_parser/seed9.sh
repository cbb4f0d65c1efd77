. file; echo if then for in; 'if' x
