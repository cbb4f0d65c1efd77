echo "open
more"
echo `a` $1 $# $* $@
