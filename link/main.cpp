#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "link/player.h"
#include "link/server_link.h"

// The player's whole memory; constructed before main runs.
AIControl aiControl;

// felsbot <IP-Adresse>: plays against the game server at that IPv4 address until killed or
// until the link fails (exit status 1, or 2 when the socket cannot be set up).
int main(int argc, char** argv) {
    if (argc != 2) {
        // The program's name is fixed here, whatever it was started as.
        std::fprintf(stderr, "Aufruf: felsbot <IP-Adresse>\n");
        std::exit(1);
    }
    // inet_addr marks failure with all ones, so the broadcast address is refused too.
    const in_addr_t serverAddress = inet_addr(argv[1]);
    if (serverAddress == INADDR_NONE) {
        std::fprintf(stderr, "Ungueltige IP-Adresse: '%s'\n", argv[1]);
        std::exit(1);
    }

    const int sock = socket(AF_INET, SOCK_DGRAM, 0);
    if (sock < 0) {
        std::fprintf(stderr, "Fehler %d bei socket().\n", errno);
        std::exit(2);
    }
    if (fcntl(sock, F_SETFL, O_NONBLOCK) < 0) {
        std::perror("Kann Socket nicht auf non-blocking setzen");
        std::exit(1);
    }
    // Any local address, a port of the system's choosing: the server answers where the keys
    // datagrams come from.
    sockaddr_in local;
    std::memset(&local, 0, sizeof local);
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = 0;
    if (bind(sock, reinterpret_cast<const sockaddr*>(&local), sizeof local) < 0) {
        std::fprintf(stderr, "Fehler %d bei bind().\n", errno);
        std::exit(2);
    }

    ServerLink link{sock, serverAddress};
    link.run();
}
