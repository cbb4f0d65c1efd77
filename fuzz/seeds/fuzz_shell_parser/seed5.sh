for i in a b; do c; done; for j; do d; done; for k do e; done
