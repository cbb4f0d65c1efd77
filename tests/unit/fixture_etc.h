// Fixture databases over /etc for tests that run inside a sandbox child: the
// C library's name services read /etc at call time, so a tmpfs over /etc in a
// private mount namespace feeds them.
#pragma once
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "sandbox.h"

namespace fixture {

struct file {
    std::string name;
    std::string text;
};

// Every database the tests use comes from the files below, never from DNS.
inline const char nsswitch[] =
    "passwd: files\ngroup: files\nshadow: files\nhosts: files\nnetworks: files\n"
    "services: files\nprotocols: files\n";

inline bool write_file(const std::string &path, const std::string &text, mode_t mode = 0644)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) {
        perror(path.c_str());
        return false;
    }
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

// Replaces /etc with a tmpfs holding nsswitch.conf and the given files.
// Only for a child in its own mount namespace.
inline bool etc(const std::vector<file> &files)
{
    if (!sandbox::tmpfs_on("/etc")) {
        perror("tmpfs on /etc");
        return false;
    }
    if (!write_file("/etc/nsswitch.conf", nsswitch))
        return false;
    for (const file &f : files)
        if (!write_file("/etc/" + f.name, f.text, f.name == "shadow" ? 0600 : 0644))
            return false;
    return true;
}

} // namespace fixture
