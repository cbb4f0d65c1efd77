case $w in a|b) x;; [c]*) y;; esac
