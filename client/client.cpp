// The line client: connects to port 6666 of the IPv4 address on its command line, then for each
// chunk of standard input sends it in one write and shows one read of the reply, until standard
// input ends or the server closes the connection.
#include "wrap.h"

#include <arpa/inet.h>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <unistd.h>

namespace {

constexpr uint16_t server_port = 6666;
// Holds a line read from standard input (79 bytes and a NUL) and then the reply to it.
constexpr size_t line_size = 80;
// Status of a run that ended on a failed socket read, as for a wrapper that failed.
constexpr int read_failed = 255;

} // namespace

int main(int argc, char *argv[]) {
    if (argc != 2) {
        puts("Enter: ./client server_IP");
        return 1;
    }

    int sockfd = Socket(AF_INET, SOCK_STREAM, 0);

    // An argument that does not convert leaves the address all zero bits; it is not rejected.
    sockaddr_in server;
    memset(&server, 0, sizeof server);
    server.sin_family = AF_INET;
    inet_pton(AF_INET, argv[1], &server.sin_addr);
    server.sin_port = htons(server_port);
    Connect(sockfd, reinterpret_cast<sockaddr *>(&server), sizeof server);
    puts("------------connect ok----------------");

    int status = 0;
    char buf[line_size];
    // Strict alternation: one chunk out, one read back, and only then the next chunk.
    while (fgets(buf, sizeof buf, stdin) != nullptr) {
        Write(sockfd, buf, strlen(buf)); // a failed send shows up at the read that follows
        ssize_t n = Read(sockfd, buf, sizeof buf);
        if (n == 0) {
            puts("the other side has been closed.");
            break;
        }
        if (n < 0) {
            perror("read error");
            status = read_failed;
            break;
        }
        Write(STDOUT_FILENO, buf, static_cast<size_t>(n));
    }

    Close(sockfd);
    return status;
}
