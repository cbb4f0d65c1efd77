// The display half of ifconfig: every interface that is up (all with -a),
// or one named interface, as blocks of text on standard output.
#pragma once

// Non-zero: interfaces that are down are listed too.
extern int interface_opt_a;

// name NULL lists the interfaces, else shows the one named. Ends the process
// with status 0, or 1 on failure.
[[noreturn]] void display_interfaces(const char *name);
