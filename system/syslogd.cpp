// syslogd: receives log messages on the UNIX datagram socket /var/log and
// writes them, stamped and labelled, to the log file or the ring buffer,
// and on request to a remote host over UDP.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dhcp/common.h"
#include "lib/libom.h"
#include "system/log_ring.h"
#include "system/syslog_text.h"

namespace {

// Waits in select on a datagram socket, splits what arrives into lines and passes them one by one
// through the level test, the stamping and the outputs. Options and the remote socket live in one
// shared state, filled before the loop starts and read by the output functions. The ring is used
// when it is attached, else the log file, then the console, then stderr. Signal handlers do no
// work themselves: a quit signal sets a flag, and the loop does the shutdown.
constexpr const char syslogd_socket_path[] = "/var/log";
constexpr int remote_send_tries = 4;
constexpr int datagrams_per_wake = 64;

struct syslogd_state {
    // -1 means no level was given. After the options are read, syslogd_main replaces a negative
    // value with 7 here, which lets all severities through, and with 3 for the remote level.
    int localLogLevel = -1;
    int remoteLogLevel = -1;
    const char *log_file = "/var/log/messages";
    bool log_locally = false;
    bool log_remotely = false;
    bool log_to_buffer = false;
    bool short_lines = false;
    bool foreground = false;
    int mark_seconds = 20 * 60;
    char *remote_host = nullptr;
    int remote_port = 514;
    int remote_socket = -1;
    struct sockaddr_in remote_address = {};
    char host_name[64] = "";
    char label[20] = "";
    size_t ring_bytes = log_ring_default_bytes;
};
syslogd_state state;
volatile sig_atomic_t quit_signal;

void syslogd_quit(int sig) { quit_signal = sig; }
// The empty body still matters: without a handler SIGALRM would end the process.
void syslogd_mark(int) {}

// A line for the file, the console or the ring, always ending in a newline.
void log_write(const char *format, ...) __attribute__((format(printf, 1, 2)));
void log_write(const char *format, ...)
{
    char line[1024];
    va_list args;
    va_start(args, format);
    int length = vsnprintf(line, 1023, format, args);
    va_end(args);
    if (length < 0)
        return;
    // vsnprintf returns the length the whole text would have had. For 2000 characters only 1022
    // are kept, the last of them overwritten by the newline.
    if (length > 1022) {
        length = 1022;
        line[1021] = '\n';
        line[1022] = '\0';
    }
    if (state.log_to_buffer && ipcsyslog_attached()) {
        circ_message(line);
        return;
    }
    // Opened anew for each line, so a log file that was renamed or removed is created again by the
    // next message. O_NOCTTY keeps a terminal used as log file from becoming the controlling one.
    int fd = device_open(state.log_file, O_WRONLY | O_APPEND | O_CREAT | O_NOCTTY | O_NONBLOCK);
    if (fd >= 0) {
        struct flock lock = {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        // Locking just the first byte is enough as a mutex between programs that take the same
        // lock. It is advisory, so others can still write.
        lock.l_len = 1;
        fcntl(fd, F_SETLKW, &lock);
        om_full_write(fd, line, static_cast<size_t>(length));
        lock.l_type = F_UNLCK;
        fcntl(fd, F_SETLKW, &lock);
        close(fd);
        return;
    }
    fd = device_open("/dev/console", O_WRONLY | O_NOCTTY | O_NONBLOCK);
    if (fd >= 0) {
        om_full_write(fd, line, static_cast<size_t>(length));
        close(fd);
        return;
    }
    fprintf(stderr, "Bummer, can't print: %s", line);
    fflush(stderr);
}

// at_start: failures end the daemon only then, and only when nothing is
// logged locally; later attempts just try again with the next message.
void init_remote_log(bool at_start)
{
    memset(&state.remote_address, 0, sizeof(state.remote_address));
    state.remote_socket = socket(AF_INET, SOCK_DGRAM, 0);
    if (state.remote_socket < 0) {
        if (at_start && !state.log_locally && !state.log_to_buffer)
            om_error_msg_and_die("cannot create socket");
        om_perror_msg("cannot create socket");
        return;
    }
    fcntl(state.remote_socket, F_SETFD, FD_CLOEXEC);
    state.remote_address.sin_family = AF_INET;
    state.remote_address.sin_port = htons(static_cast<uint16_t>(state.remote_port));
    if (at_start) {
        struct hostent *host = xgethostbyname(state.remote_host);
        memcpy(&state.remote_address.sin_addr, host->h_addr_list[0], sizeof(state.remote_address.sin_addr));
        return;
    }
    struct hostent *host = gethostbyname(state.remote_host);
    if (!host || host->h_addrtype != AF_INET) {
        // Back to -1, so that send_remote tries the whole set-up again with the next message
        // instead of sending to an address that was not found.
        close(state.remote_socket);
        state.remote_socket = -1;
        return;
    }
    memcpy(&state.remote_address.sin_addr, host->h_addr_list[0], sizeof(state.remote_address.sin_addr));
}

void send_remote(int priority, const char *text)
{
    if (state.remote_socket == -1)
        init_remote_log(false);
    if (state.remote_socket == -1)
        return;
    char copy[1025];
    int length = snprintf(copy, sizeof(copy), "<%d> %s", priority, text);
    // snprintf reports the untruncated length, which could exceed the buffer. The terminator is
    // not sent: "<13> hello" goes out as 10 bytes.
    if (length > 1024)
        length = 1024;
    // Only an interrupted send is retried, after pauses of 1, 2, 4 and 8 seconds; this can hold
    // the daemon for 15 seconds. Other errors drop the message for the remote host and keep the
    // socket.
    unsigned pause = 1;
    for (int tries = 0; tries < remote_send_tries; ++tries) {
        if (sendto(state.remote_socket, copy, static_cast<size_t>(length), 0,
                   reinterpret_cast<const sockaddr *>(&state.remote_address), sizeof(state.remote_address)) >= 0 ||
            errno != EINTR)
            return;
        sleep(pause);
        pause *= 2;
    }
}

void syslogd_process_message(int priority, const char *text)
{
    bool local = true;
    syslog_make_label(priority, state.label);
    int severity = priority & 7;
    // A lower number is more urgent: level 3 lets 3 (err) pass but not 4 (warning). The message is
    // dropped here only when it is above both levels.
    local = severity <= state.localLogLevel;
    if (!local && severity > state.remoteLogLevel)
        return;

    char stamp[16];
    if (syslog_has_stamp(text)) {
        memcpy(stamp, text, 15);
        // Skips the 15 stamp characters and the space after them, so the sender's stamp is not
        // repeated in the text.
        text += 16;
    } else {
        // The seconds are formatted as if counted from the start of 1970, so 3661 gives "Jan  1
        // 01:01:01" in UTC. Adding 4 below skips the weekday.
        time_t since_boot = uptime();
        // ctime_r takes the time zone once; ctime looks for it again on every call.
        char full_text[32];
        const char *full = ctime_r(&since_boot, full_text);
        memcpy(stamp, full ? full + 4 : "Jan  1 00:00:00", 15);
    }
    stamp[15] = '\0';

    if (state.log_remotely)
        send_remote(priority, text);
    if (local && (state.log_locally || state.log_to_buffer)) {
        int length = static_cast<int>(strlen(stamp) + strlen(state.host_name) + strlen(state.label) + strlen(text)) + 9;
        printf("%s %s %s %s %3i\n", stamp, state.host_name, state.label, text, length);
        log_write("%s %s %s %s %3i\n", stamp, state.host_name, state.label, text, length);
    }
}

void process_line(int priority, const char *line, void *)
{
    syslogd_process_message(priority, line);
}

[[noreturn]] void quit()
{
    // Must come before the ring is cleaned up, or this last line could not go there. 40 is
    // facility syslog (5 times 8) with severity 0, which passes whatever the levels are.
    syslogd_process_message(40, "System log daemon exiting.");
    unlink(syslogd_socket_path);
    ipcsyslog_cleanup();
    fflush(stdout);
    exit(1);
}

void parse_options(int argc, char **argv)
{
    int option;
    while ((option = getopt(argc, argv, "m:nO:s:b:SR:l:r:LC::")) > 0) {
        switch (option) {
        case 'm':
            state.mark_seconds = atoi(optarg) * 60;
            break;
        case 'n':
            state.foreground = true;
            break;
        case 'O':
            state.log_file = optarg;
            break;
        case 'S':
            state.short_lines = true;
            break;
        case 'R': {
            state.log_remotely = true;
            // A private copy, because the host is cut off at the colon: "loghost:1514" becomes
            // "loghost" and port 1514. Without a colon port 514 stays.
            state.remote_host = om_xstrdup(optarg);
            char *colon = strchr(state.remote_host, ':');
            if (colon) {
                state.remote_port = atoi(colon + 1);
                *colon = '\0';
            }
            break;
        }
        case 'l':
            state.localLogLevel = atoi(optarg);
            break;
        case 'r':
            state.remoteLogLevel = atoi(optarg);
            break;
        case 'L':
            state.log_locally = true;
            break;
        case 'C':
            state.log_to_buffer = true;
            // The size must be attached to the option: -C16 gives 16384 bytes, while in "-C 16"
            // optarg is null. Sizes below 4 keep the default and too large ones are cut to the
            // maximum.
            if (optarg) {
                long kib = atol(optarg);
                if (kib >= 4)
                    state.ring_bytes = static_cast<size_t>(kib > static_cast<long>(log_ring_max_kib)
                                                               ? log_ring_max_kib : kib) * 1024;
            }
            break;
        default:
            om_show_usage();
        }
    }
}

// Descriptors 0-2 that are missing would be taken by the socket or the file.
void open_missing_standard_descriptors()
{
    for (int fd = 0; fd < 3; ++fd) {
        if (fcntl(fd, F_GETFD) < 0) {
            int null_fd = open("/dev/null", O_RDWR);
            // open takes the lowest free number, which is normally the missing one itself; then
            // the descriptor simply stays open.
            if (null_fd >= 0 && null_fd != fd) {
                dup2(null_fd, fd);
                close(null_fd);
            }
        }
    }
}

int open_socket()
{
    // A socket file left by an earlier run would make bind fail with "address in use".
    unlink(syslogd_socket_path);
    int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    if (fd < 0)
        om_error_msg_and_die("Couldn't get file descriptor for socket %s", syslogd_socket_path);
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, syslogd_socket_path, sizeof(address.sun_path) - 1);
    // The 2 covers the family field before the path, so "/var/log" gives 10; the terminator is not
    // counted.
    socklen_t length = static_cast<socklen_t>(strlen(address.sun_path) + 2);
    if (bind(fd, reinterpret_cast<const sockaddr *>(&address), length) < 0)
        om_error_msg_and_die("Could not connect to socket %s", syslogd_socket_path);
    if (chmod(syslogd_socket_path, 0666) < 0)
        om_error_msg_and_die("Could not set permission on %s", syslogd_socket_path);
    return fd;
}

} // namespace

int syslogd_main(int argc, char **argv)
{
    open_missing_standard_descriptors();
    parse_options(argc, argv);
    if (!state.log_remotely)
        state.log_locally = true;

    // The array starts zero-filled and its last byte is kept out of reach, so a cut-off name is
    // still terminated.
    gethostname(state.host_name, sizeof(state.host_name) - 1);
    if (char *dot = strchr(state.host_name, '.'))
        *dot = '\0';
    umask(0);
    // The second argument keeps descriptors 0-2 open, so the later printf output still goes where
    // it did. The first moves to the root directory, from which a relative -O path is then
    // resolved.
    if (!state.foreground && daemon(0, 1) < 0)
        om_perror_msg_and_die("daemon");

    // The flags stay zero, without SA_RESTART, so a signal makes select return EINTR and the loop
    // gets back to its quit test.
    struct sigaction action = {};
    action.sa_handler = syslogd_quit;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGQUIT, &action, nullptr);
    signal(SIGHUP, SIG_IGN);
    signal(SIGCHLD, SIG_IGN);
    action.sa_handler = syslogd_mark;
    sigaction(SIGALRM, &action, nullptr);
    // Set after daemon(), because a forked child does not inherit a pending alarm. Zero minutes
    // sets none.
    alarm(static_cast<unsigned>(state.mark_seconds));

    int fd = open_socket();
    if (state.log_to_buffer)
        ipcsyslog_init(state.ring_bytes);
    if (state.log_remotely)
        init_remote_log(true);
    if (state.localLogLevel < 0)
        state.localLogLevel = 7;
    if (state.remoteLogLevel < 0)
        state.remoteLogLevel = 3;
    fflush(stdout);

    for (;;) {
        if (quit_signal)
            quit();
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(fd, &readable);
        if (select(fd + 1, &readable, nullptr, nullptr, nullptr) < 0) {
            if (errno == EINTR)
                continue;
            om_perror_msg_and_die("select error");
        }
        // Once woken, take what else is queued without waiting again.
        for (int taken = 0; taken < datagrams_per_wake && !quit_signal; ++taken) {
            char buffer[1025];
            memset(buffer, 0, sizeof(buffer));
            // The first receive follows a successful select; the later ones must not block and end
            // the batch with EAGAIN. At most 1024 bytes are taken, leaving a zero byte as
            // terminator; the rest of a longer datagram is lost.
            ssize_t received = recv(fd, buffer, 1024, taken ? MSG_DONTWAIT : 0);
            if (received < 0) {
                if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
                    break;
                om_perror_msg_and_die("UNIX socket error");
            }
            if (received == 0)
                continue; // an empty datagram holds no message
            syslog_split_datagram(buffer, static_cast<size_t>(received), process_line, nullptr);
            printf("Receive message:%s.\n", buffer);
        }
    }
}
