( a; b ) >f; { c; } 2>>e <in
