x=1 y=${z-def} cmd "q $r" 'lit' \esc ${a=b} 3<&0 >&2 4>&- 12>x
