cat <<EOF; cat <<'Q'
body $x
EOF
raw
Q
