while a; do b; done; until c; do d; done; while false; done
