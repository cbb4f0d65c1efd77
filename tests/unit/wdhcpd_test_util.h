// Helpers of the wdhcpd unit tests: configurations from text, captured
// foreground log lines, and event-log capture. free_config also serves the
// keyword-file fuzz target.
#pragma once
#include <arpa/inet.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>

#include "dhcp/server_conf.h"

namespace wdhcpd_test {

// Runs fn with standard output going to a temporary file; returns the text.
template <class Fn> std::string capture_stdout(Fn fn)
{
    fflush(stdout);
    FILE *tmp = tmpfile();
    int saved = dup(1);
    dup2(fileno(tmp), 1);
    fn();
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    std::string text;
    rewind(tmp);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, tmp)) > 0)
        text.append(buf, n);
    fclose(tmp);
    return text;
}

// The daemon keeps its settings for life; tests give them back.
inline void free_config(server_config_t &cfg)
{
    for (configured_option *opt = cfg.options; opt;) {
        configured_option *next = opt->next;
        free(opt->data);
        free(opt);
        opt = next;
    }
    for (static_lease_entry *e = cfg.static_leases; e;) {
        static_lease_entry *next = e->next;
        free(e->mac);
        free(e->ip);
        free(e);
        e = next;
    }
    for (char *text : {cfg.interface, cfg.lease_file, cfg.pidfile, cfg.notify_file, cfg.sname, cfg.boot_file})
        free(text);
    cfg = server_config_t{};
}

struct parsed {
    server_config_t cfg{};
    std::string log;
    parsed() = default;
    parsed(const parsed &) = delete;
    parsed(parsed &&other) : cfg(other.cfg), log(std::move(other.log)) { other.cfg = server_config_t{}; }
    ~parsed() { free_config(cfg); }
};

inline std::string write_temp(const std::string &text)
{
    char path[] = "/tmp/wdhcpd-conf-XXXXXX";
    int fd = mkstemp(path);
    if (write(fd, text.data(), text.size()) != ssize_t(text.size()))
        abort();
    close(fd);
    return path;
}

// Reads text as a keyword file into a fresh record.
inline parsed parse(const std::string &text, const char *name = "test.conf")
{
    parsed p;
    std::string path = write_temp(text);
    FILE *in = fopen(path.c_str(), "r");
    p.log = capture_stdout([&] {
        set_config_defaults(&p.cfg);
        read_config_stream(in, name, &p.cfg);
    });
    fclose(in);
    unlink(path.c_str());
    return p;
}

// Host names resolve only to "localhost" here, so that no test value ever
// sends a DNS query; the real resolver is kept for the one test of it.
inline int (*const system_resolver)(const char *, uint32_t *) = config_resolve_host;
inline int local_resolver(const char *name, uint32_t *addr)
{
    if (strcmp(name, "localhost") != 0)
        return 0;
    *addr = htonl(INADDR_LOOPBACK);
    return 1;
}
inline const bool resolver_installed = (config_resolve_host = local_resolver, true);

inline uint32_t ip(const char *dotted) { return inet_addr(dotted); }

inline std::string dotted(uint32_t addr)
{
    in_addr in{addr};
    return inet_ntoa(in);
}

// The value bytes of a configured option, or "<none>".
inline std::string option_bytes(const server_config_t &cfg, uint8_t code)
{
    configured_option *opt = find_option(cfg.options, code);
    if (!opt)
        return "<none>";
    return std::string(reinterpret_cast<char *>(opt->data + 2), opt->data[1]);
}

} // namespace wdhcpd_test
