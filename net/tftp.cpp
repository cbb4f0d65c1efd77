// tftp: fetches one file from a TFTP server or sends one to it, in octet
// mode, 5 seconds per answer and at most 5 sends of each packet.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/applets.h"
#include "lib/alloc.h"
#include "lib/messages.h"
#include "lib/net.h"
#include "net/tftp_packet.h"

namespace {

constexpr int tftp_tries = 5;
constexpr int tftp_wait_ms = 5000;
constexpr uint16_t tftp_default_port = 69;

struct tftp_transfer {
    bool get;
    int fd;                 // the local file; for a get opened on the first data block
    const char *local_name; // NULL: standard input or output
    int sock;
    sockaddr_in server;
    bool port_learned;      // the server's transfer port is known
    tftp_progress progress;
    bool last_data_sent;
    bool wait_shortened;    // the socket's receive time-out is below a whole wait
    uint8_t packet[tftp_packet_size];
    uint8_t answer[tftp_packet_size];
    // The local file moves in large pieces: one system call per block is
    // what limits a transfer on a fast link.
    uint8_t file_buffer[16 * tftp_block_size];
    size_t buffered, buffer_offset;
    bool input_ended;
};

int64_t now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The name a get writes to by default: the remote name's last component.
const char *last_component(const char *path)
{
    const char *slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

bool usable_local_name(const char *name)
{
    return *name && strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}

// Creates (or truncates) the local file only once data has come, so that a
// wrong name or a server error leaves an existing file as it was.
bool open_local_for_get(tftp_transfer &t)
{
    if (t.fd >= 0)
        return true;
    // A link planted at the name (in a shared directory) must not redirect
    // the write to a file the link's owner could not write.
    t.fd = open(t.local_name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (t.fd < 0) {
        const int error = errno;
        om_perror_msg("local file");
        errno = error;
        return false;
    }
    return true;
}

bool set_receive_timeout(int sock, int64_t ms)
{
    timeval tv = {static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000 * 1000)};
    return setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
}

// Waits for the server's answer to the packet just sent: its length (and
// kind), 0 when the time is up, -1 on failure. Datagrams from anywhere
// else, and ones that do not move the transfer on (duplicates, strays),
// are passed over without ending or extending the wait.
// The socket's receive time-out bounds each wait, so a steady transfer
// costs one system call per datagram received.
ssize_t wait_answer(tftp_transfer &t, int64_t deadline, tftp_answer *kind)
{
    for (;;) {
        sockaddr_in from;
        socklen_t from_length = sizeof from;
        // MSG_TRUNC gives a longer datagram's whole length, so that it is
        // seen rather than cut to a block.
        ssize_t n = recvfrom(t.sock, t.answer, sizeof t.answer, MSG_TRUNC, reinterpret_cast<sockaddr *>(&from),
                             &from_length);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return 0;
            if (errno != EINTR) {
                om_perror_msg("recvfrom");
                return -1;
            }
        } else if (from_length >= sizeof from && from.sin_family == AF_INET &&
                   from.sin_addr.s_addr == t.server.sin_addr.s_addr && n >= static_cast<ssize_t>(tftp_header_size)) {
            // Until an answer is taken, any port of the server may be its
            // transfer port; requests go on to the first port meanwhile.
            if (!t.port_learned || from.sin_port == t.server.sin_port) {
                *kind = tftp_classify(t.progress, t.answer, static_cast<size_t>(n));
                if (*kind != tftp_answer::ignore) {
                    t.server.sin_port = from.sin_port;
                    t.port_learned = true;
                    return n;
                }
            }
        }
        // Passed over: wait only for what is left of this wait.
        int64_t left = deadline - now_ms();
        if (left <= 0)
            return 0;
        if (!set_receive_timeout(t.sock, left)) {
            om_perror_msg("setsockopt");
            return -1;
        }
        t.wait_shortened = true;
    }
}

// Sends the packet and waits for an answer that moves the transfer on,
// resending after each silent wait. Returns the answer's length (0: none
// needed), or -1 when the transfer failed.
ssize_t exchange(tftp_transfer &t, size_t length, bool expect_answer, tftp_answer *kind)
{
    for (int tries = tftp_tries; tries > 0;) {
        if (sendto(t.sock, t.packet, length, 0, reinterpret_cast<const sockaddr *>(&t.server), sizeof t.server) < 0) {
            om_perror_msg("send");
            return -1;
        }
        if (!expect_answer)
            return 0;
        const int64_t deadline = now_ms() + tftp_wait_ms;
        if (t.wait_shortened) {
            if (!set_receive_timeout(t.sock, tftp_wait_ms)) {
                om_perror_msg("setsockopt");
                return -1;
            }
            t.wait_shortened = false;
        }
        ssize_t n = wait_answer(t, deadline, kind);
        if (n != 0)
            return n;
        om_error_msg("timeout");
        if (--tries == 0)
            om_error_msg("last timeout");
    }
    return -1;
}

// Ends the transfer on the server's side too; no answer is awaited.
void send_error(tftp_transfer &t, uint16_t code, const char *text)
{
    size_t length = tftp_build_error(t.packet, code, text);
    sendto(t.sock, t.packet, length, 0, reinterpret_cast<const sockaddr *>(&t.server), sizeof t.server);
}

// A get that cannot keep the data tells the server, which would otherwise
// send the block again until its own time-out.
void tell_server_local_failure(tftp_transfer &t, int error)
{
    uint16_t code = error == ENOSPC || error == EDQUOT ? 3 : error == EACCES || error == ELOOP ? 2 : 0;
    send_error(t, code, strerror(error));
}

bool flush_local(tftp_transfer &t)
{
    if (!t.buffered)
        return true;
    bool ok = om_full_write(t.fd, t.file_buffer, t.buffered) == static_cast<ssize_t>(t.buffered);
    t.buffered = 0;
    if (!ok) {
        const int error = errno;
        om_perror_msg("write");
        errno = error;
    }
    return ok;
}

bool write_local(tftp_transfer &t, const uint8_t *bytes, size_t length)
{
    if (t.buffered + length > sizeof t.file_buffer && !flush_local(t))
        return false;
    memcpy(t.file_buffer + t.buffered, bytes, length);
    t.buffered += length;
    return true;
}

// Up to one block of the local file; -1 after a read error.
ssize_t read_local(tftp_transfer &t, uint8_t *out)
{
    size_t got = 0;
    while (got < tftp_block_size) {
        if (t.buffer_offset == t.buffered) {
            if (t.input_ended)
                break;
            ssize_t n = om_full_read(t.fd, t.file_buffer, sizeof t.file_buffer);
            if (n < 0)
                return -1;
            t.buffered = static_cast<size_t>(n);
            t.buffer_offset = 0;
            t.input_ended = t.buffered < sizeof t.file_buffer;
            if (!n)
                break;
        }
        size_t take = t.buffered - t.buffer_offset;
        if (take > tftp_block_size - got)
            take = tftp_block_size - got;
        memcpy(out + got, t.file_buffer + t.buffer_offset, take);
        t.buffer_offset += take;
        got += take;
    }
    return static_cast<ssize_t>(got);
}

int transfer(tftp_transfer &t, const char *remote)
{
    size_t length = tftp_build_request(t.packet, t.get ? tftp_rrq : tftp_wrq, remote);
    if (!length) {
        om_error_msg("too long remote-filename");
        return 1;
    }
    bool finished = false;
    for (;;) {
        tftp_answer kind = tftp_answer::ignore;
        ssize_t n = exchange(t, length, !finished, &kind);
        if (n < 0)
            return 1;
        if (finished)
            return 0;
        if (kind == tftp_answer::error) {
            char text[tftp_packet_size];
            om_error_msg("server says: %s", tftp_error_text(t.answer, static_cast<size_t>(n), text, sizeof text));
            return 1;
        }
        if (kind == tftp_answer::oversized) {
            om_error_msg("server sent %zd bytes in one data packet: more than a block", n - tftp_header_size);
            send_error(t, 4, "data packet longer than a block");
            return 1;
        }
        if (t.get) {
            if (kind == tftp_answer::data) {
                const size_t data_length = static_cast<size_t>(n) - tftp_header_size;
                finished = data_length < tftp_block_size;
                if (!open_local_for_get(t) || !write_local(t, t.answer + tftp_header_size, data_length) ||
                    (finished && !flush_local(t))) {
                    tell_server_local_failure(t, errno);
                    return 1;
                }
                t.progress.any_data = true;
            } else {
                t.progress.block = tftp_get16(t.answer + 2); // acknowledge the repeated block again
            }
            length = tftp_build_header(t.packet, tftp_ack, t.progress.block);
            ++t.progress.block;
            continue;
        }
        // put: the acknowledgement of the last packet sent
        if (t.last_data_sent)
            return 0;
        length = tftp_build_header(t.packet, tftp_data, t.progress.block);
        ssize_t got = read_local(t, t.packet + tftp_header_size);
        if (got < 0) {
            om_perror_msg("read");
            return 1;
        }
        length += static_cast<size_t>(got);
        t.last_data_sent = static_cast<size_t>(got) < tftp_block_size;
        ++t.progress.block;
    }
}

} // namespace

int tftp_main(int argc, char **argv)
{
    int mode = 0;
    const char *local = nullptr;
    const char *remote = nullptr;
    int c;
    while ((c = getopt(argc, argv, "gpl:r:")) != -1) {
        switch (c) {
        case 'g':
        case 'p':
            mode = c;
            break;
        case 'l':
            local = optarg;
            break;
        case 'r':
            remote = optarg;
            break;
        default:
            break;
        }
    }
    if (!mode || optind >= argc || (!local && !remote))
        om_show_usage();
    if (!remote)
        remote = local;
    if (!local) {
        local = last_component(remote);
        if (!usable_local_name(local))
            om_error_msg_and_die("local file: no file name in %s", remote);
    }

    static tftp_transfer t;
    t.get = mode == 'g';
    t.fd = -1;
    if (strcmp(local, "-") == 0) {
        t.fd = t.get ? STDOUT_FILENO : STDIN_FILENO;
    } else if (t.get) {
        t.local_name = local;
    } else {
        t.fd = open(local, O_RDONLY | O_CLOEXEC);
        if (t.fd < 0)
            om_perror_msg_and_die("local file");
    }

    const hostent *host = xgethostbyname(argv[optind]);
    t.server.sin_family = AF_INET;
    t.server.sin_port = om_lookup_port(argv[optind + 1], "udp", tftp_default_port);
    if (host->h_addrtype != AF_INET || host->h_length != sizeof t.server.sin_addr)
        om_error_msg_and_die("%s: not an IPv4 host", argv[optind]);
    memcpy(&t.server.sin_addr, host->h_addr_list[0], sizeof t.server.sin_addr);

    t.sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (t.sock < 0) {
        om_perror_msg("socket");
        return 1;
    }
    sockaddr_in any = {};
    any.sin_family = AF_INET;
    if (bind(t.sock, reinterpret_cast<const sockaddr *>(&any), sizeof any) < 0) {
        om_perror_msg("bind");
        return 1;
    }
    if (!set_receive_timeout(t.sock, tftp_wait_ms)) {
        om_perror_msg("setsockopt");
        return 1;
    }
    t.progress = {t.get, 1, false};
    int result = transfer(t, remote);
    // What came before a failure is kept.
    if (result && t.get && t.fd >= 0)
        flush_local(t);
    if (t.fd > STDERR_FILENO && close(t.fd) != 0 && t.get) {
        om_perror_msg("write");
        result = 1;
    }
    return result;
}
