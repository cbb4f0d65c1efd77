// What getty and login share: the issue text and prompts, the password
// prompt and check, the change to the user's identity, the login environment
// and the start of the user's shell.
#pragma once
#include <pwd.h>

void print_login_issue(const char *issue_file, const char *tty);
void print_login_prompt();

// Reads one answer with echo off (timeout in seconds, 0 = none). The result
// points into a static buffer that stays valid until the next prompt or
// om_askpass_clear(); NULL when nothing was read.
char *om_askpass(int timeout, const char *prompt);
// Wipes the whole answer buffer, including anything behind the line end.
void om_askpass_clear();

// 1 when the user may log in (no password, or the right one typed), else 0.
int correct_password(const struct passwd *pw);

const char *change_identity_e2str(const struct passwd *pw);
void change_identity(const struct passwd *pw);
// Real, effective and saved ids all become the real ones, or the program ends.
void om_xdrop_to_real_ids();

void setenv_or_die(const char *name, const char *value);
void setup_environment(const char *shell, int loginshell, int changeenv, const struct passwd *pw);
[[noreturn]] void run_shell(const char *shell, int loginshell, const char *command,
                            const char **additional_args);
