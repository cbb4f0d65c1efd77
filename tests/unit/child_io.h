// Feeds a child of child_output::run a standard input, on a pipe or on a
// pseudo terminal, and optionally runs it inside namespaces of its own: for
// code that asks questions, or scans processes in a pid namespace.
#pragma once
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "child_output.h"
#include "sandbox.h"

namespace child_io {

using result = child_output::result;

// On a terminal the input ends with the end-of-file character, so a reader
// that asks for more than it was given sees the end instead of waiting.
inline result run(const std::function<int()> &body, const std::string &input = "",
                  bool on_tty = false, int clone_flags = 0)
{
    int feed = -1, in = -1;
    if (on_tty) {
        feed = posix_openpt(O_RDWR | O_NOCTTY);
        if (feed < 0 || grantpt(feed) || unlockpt(feed))
            return {-1, "", "no pseudo terminal"};
        in = open(ptsname(feed), O_RDWR | O_NOCTTY);
        std::string text = input + "\x04";
        if (write(feed, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            return {-1, "", "pseudo terminal write"};
    } else {
        int fds[2];
        if (pipe(fds))
            return {-1, "", "pipe"};
        in = fds[0];
        if (write(fds[1], input.data(), input.size()) != static_cast<ssize_t>(input.size()))
            return {-1, "", "pipe write"};
        close(fds[1]);
    }
    auto fed = [&] {
        dup2(in, STDIN_FILENO);
        return body();
    };
    result r = child_output::run([&] { return clone_flags ? sandbox::run(clone_flags, fed) : fed(); });
    close(in);
    if (feed >= 0)
        close(feed);
    return r;
}

inline std::string contents(FILE *file)
{
    std::string text;
    char buffer[4096];
    rewind(file);
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), file)) > 0)
        text.append(buffer, n);
    fclose(file);
    return text;
}

// Runs fn in this process with standard error going to a file; returns what
// was written there.
template <typename Fn> std::string capture_stderr(Fn fn)
{
    FILE *err = tmpfile();
    fflush(stderr);
    int saved = dup(STDERR_FILENO);
    dup2(fileno(err), STDERR_FILENO);
    fn();
    fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    return contents(err);
}

} // namespace child_io
