/*
 * Tells why a TLS connection to a broker fails by making one itself and sorting the outcome. Both
 * public functions go through connect_tcp, which returns a connected blocking socket that the
 * caller must close. check_tls then runs the handshake on that socket with verification left out,
 * and afterwards reads the chain result and compares the names, so that each cause ends in its own
 * Kind. The steps share OpenSSL's error queue: it is emptied before the handshake, and a code
 * needed later must be read before openssl_error empties it again.
 */
#include "tls_check.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <span>

namespace {

using Kind = TlsFinding::Kind;

// A TCP connection within the timeout, or -1 with errno set.
int connect_tcp(const std::string &host, int port, std::chrono::milliseconds timeout,
                std::string &error)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    const int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (rc != 0) {
        error = gai_strerror(rc);
        return -1;
    }
    const std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(found, freeaddrinfo);
    // Stays only when the list is empty. Otherwise each address that fails overwrites it, so the
    // caller sees the reason of the last one tried.
    error = "no address";
    for (const addrinfo *a = found; a != nullptr; a = a->ai_next) {
        const int fd =
            socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0) {
            error = std::strerror(errno);
            continue;
        }
        int err = 0;
        if (connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            err = errno;
            if (err == EINPROGRESS) {
                pollfd p{fd, POLLOUT, 0};
                socklen_t len = sizeof err;
                // A writable socket only says that the attempt is over; SO_ERROR tells whether it
                // succeeded (0) or why not. A poll that runs out or fails counts as ETIMEDOUT.
                err = poll(&p, 1, static_cast<int>(timeout.count())) == 1 &&
                              getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0
                          ? err
                          : ETIMEDOUT;
            }
        }
        if (err == 0) {
            // Back to blocking, so that one SSL_connect call can run the whole handshake. The two
            // socket timeouts then bound each single read and write: 2500 ms becomes 2 s and
            // 500000 us.
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            timeval tv{static_cast<time_t>(timeout.count() / 1000),
                       static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
            return fd;
        }
        error = std::strerror(err);
        close(fd);
    }
    return -1;
}

// Turns the newest entry of the error queue into words and empties the queue, so a caller that
// also needs the code has to peek at it first.
std::string openssl_error()
{
    const unsigned long e = ERR_peek_last_error();
    std::array<char, 256> text{};
    ERR_error_string_n(e, text.data(), text.size());
    ERR_clear_error();
    // "error:0A00010B:SSL routines::wrong version number": the words only.
    const std::string_view s = text.data();
    const auto colon = s.rfind(':');
    return "OpenSSL: " + std::string(colon == std::string_view::npos ? s : s.substr(colon + 1));
}

// Whether a failed handshake means there is no TLS at all on the other end:
// plain MQTT or HTTP answers, or a peer that closes on the ClientHello.
bool no_tls_at_all(unsigned long e)
{
    // A plain-text answer is parsed as if it were a TLS record header, so it shows up as a bad
    // version or length and not as an error of its own.
    const int reason = ERR_GET_REASON(e);
    return reason == SSL_R_WRONG_VERSION_NUMBER || reason == SSL_R_PACKET_LENGTH_TOO_LONG ||
           reason == SSL_R_HTTP_REQUEST || reason == SSL_R_RECORD_LENGTH_MISMATCH ||
           reason == SSL_R_UNEXPECTED_EOF_WHILE_READING;
}

// The names a certificate gives: its subject alternative names, else its CN.
std::string names_of(X509 *cert)
{
    std::string out;
    const auto add = [&out](const std::string &name) { out += (out.empty() ? "" : ", ") + name; };
    // Null when the certificate has no such extension; otherwise a decoded copy that this function
    // owns and frees below.
    auto *sans = static_cast<GENERAL_NAMES *>(
        X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; sans != nullptr && i < sk_GENERAL_NAME_num(sans); ++i) {
        int type = 0;
        const auto *value = static_cast<const ASN1_STRING *>(
            GENERAL_NAME_get0_value(sk_GENERAL_NAME_value(sans, i), &type));
        const unsigned char *data = ASN1_STRING_get0_data(value);
        const int len = ASN1_STRING_length(value);
        const std::span<const unsigned char> bytes(data, static_cast<size_t>(len));
        if (type == GEN_DNS) {
            add("DNS:" + std::string(bytes.begin(), bytes.end()));
        } else if (type == GEN_IPADD && (len == 4 || len == 16)) {
            // The certificate holds an address as raw bytes in network order, 4 for IPv4 and 16
            // for IPv6, which is the form inet_ntop takes.
            std::array<char, INET6_ADDRSTRLEN> text{};
            if (inet_ntop(len == 4 ? AF_INET : AF_INET6, data, text.data(), text.size()) !=
                nullptr) {
                add(std::string("IP:") + text.data());
            }
        }
    }
    if (sans != nullptr) {
        GENERAL_NAMES_free(sans);
    }
    if (out.empty()) {
        std::array<char, 256> cn{};
        // Negative when the subject has no CN, and 0 for an empty one; both end as "no names".
        if (X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn.data(),
                                      cn.size()) > 0) {
            add(std::string("CN=") + cn.data() + " (no subject alternative names)");
        }
    }
    return out.empty() ? "no names" : out;
}

bool is_address(const std::string &host)
{
    std::array<unsigned char, 16> buf{};
    return inet_pton(AF_INET, host.c_str(), buf.data()) == 1 ||
           inet_pton(AF_INET6, host.c_str(), buf.data()) == 1;
}

}  // namespace

TlsFinding check_tls(const std::string &host, int port, const std::string &ca_file,
                     std::chrono::milliseconds timeout)
{
    std::string error;
    const int fd = connect_tcp(host, port, timeout, error);
    if (fd < 0) {
        return {Kind::unreachable, error};
    }
    const std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                                SSL_CTX_free);
    if (!ctx) {
        close(fd);
        // A context that cannot be made is a local failure and says nothing about the other end,
        // so the Kind blames neither the network nor the broker.
        return {Kind::fine, openssl_error()};
    }
    // No verification during the handshake: its result is read after it.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
    // The result is not checked here. CAs that could not be loaded leave the chain without an
    // issuer, which then comes out as untrusted.
    SSL_CTX_load_verify_locations(ctx.get(), ca_file.empty() ? nullptr : ca_file.c_str(),
                                  ca_file.empty() ? "/etc/ssl/certs" : nullptr);
    const std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
    SSL_set_fd(ssl.get(), fd);
    // SNI carries host names only; an IP address does not belong in it.
    if (!is_address(host)) {
        SSL_set_tlsext_host_name(ssl.get(), host.c_str());
    }
    // Setting up the context may have queued errors, which would otherwise be taken for the cause
    // of a failed handshake.
    ERR_clear_error();
    TlsFinding found;
    if (SSL_connect(ssl.get()) != 1) {
        // Read before openssl_error clears the queue, because the choice of Kind below still needs
        // the code.
        const unsigned long e = ERR_peek_last_error();
        if (e == 0) {
            found = {Kind::no_tls, "the other end closed the connection at the TLS hello"};
        } else {
            found = {no_tls_at_all(e) ? Kind::no_tls : Kind::handshake, openssl_error()};
        }
    } else if (const long verify = SSL_get_verify_result(ssl.get()); verify != X509_V_OK) {
        found = {Kind::untrusted, std::string("OpenSSL: ") + X509_verify_cert_error_string(verify)};
    } else {
        // Adds a reference, hence the X509_free below, which accepts null.
        X509 *cert = SSL_get1_peer_certificate(ssl.get());
        // Both checks compare with 1 because they return negative values on errors:
        // X509_check_ip_asc gives -2 when the host is a name and not an address.
        const bool named =
            cert != nullptr && (X509_check_host(cert, host.c_str(), host.size(), 0, nullptr) == 1 ||
                                X509_check_ip_asc(cert, host.c_str(), 0) == 1);
        if (!named) {
            found = {Kind::wrong_name, cert != nullptr ? names_of(cert) : "no certificate"};
        }
        X509_free(cert);
        SSL_shutdown(ssl.get());
    }
    // SSL_set_fd leaves the descriptor with the caller, so SSL_free does not close it.
    close(fd);
    return found;
}

// Goes no further than the TCP connection and sends no data; on success error may still hold the
// reason of an address that failed earlier.
bool accepts_tcp(const std::string &host, int port, std::chrono::milliseconds timeout,
                 std::string &error)
{
    const int fd = connect_tcp(host, port, timeout, error);
    if (fd < 0) {
        return false;
    }
    close(fd);
    return true;
}
