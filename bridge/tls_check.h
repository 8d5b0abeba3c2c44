// Why a TLS connection to the broker fails, as OpenSSL tells it: Paho says
// only "TCP/TLS connect failure" for every cause.
#pragma once

#include <chrono>
#include <string>

struct TlsFinding {
    enum class Kind {
        unreachable,  // no TCP connection at all
        no_tls,       // the other end does not speak TLS there
        handshake,    // TLS, but the handshake failed
        untrusted,    // the certificate does not verify against the CAs
        wrong_name,   // it verifies, but does not name the host
        fine,         // the failure lies elsewhere
    };
    Kind kind = Kind::fine;
    std::string detail;  // "OpenSSL: " and its words, the certificate's names, or strerror
};

// Connects to host:port, makes a TLS handshake as the bridge does (SNI, the
// CAs of ca_file, or of /etc/ssl/certs when it is empty) and checks the
// certificate's names as Paho does (host name, else IP address). Blocks for
// at most about twice the timeout.
TlsFinding check_tls(const std::string &host, int port, const std::string &ca_file,
                     std::chrono::milliseconds timeout);

// Whether host:port takes a TCP connection within the timeout (closed again
// at once): a broker that takes it and then fails the MQTT connection
// closes it before answering. error says why not, when it does not.
bool accepts_tcp(const std::string &host, int port, std::chrono::milliseconds timeout,
                 std::string &error);
