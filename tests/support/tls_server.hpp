// An HTTPS peer on 127.0.0.1 for tests: a certificate made at start for the address 127.0.0.1
// (written to a PEM file a client can trust), one thread per connection, and a handler that
// gets each request's head and answers with raw response bytes.
#pragma once

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_server.hpp"

namespace orvi::http::testing {

// Construction writes the certificate file, opens the listener and starts the accept thread, so a
// client can load the certificate and connect as soon as the constructor returns. The accept
// thread gives each connection a thread that does the handshake, reads up to the blank line, calls
// the handler and sends its answer. These threads share the TLS context and the handler, which
// therefore must outlive them; the destructor stops and joins them all before releasing anything.
class TlsLoopbackServer {
public:
    // The request head (request line and headers, without the closing blank line) in; the
    // whole response out. One request per connection.
    using Handler = std::function<std::string(const std::string& head)>;

    TlsLoopbackServer(std::filesystem::path cert_file, Handler handler)
        : cert_file_(std::move(cert_file)), handler_(std::move(handler)) {
        make_context();
        listen_fd_ = loopback_listener(16, &port_);
        // Started last, because connection threads use ctx_ and the accept loop uses listen_fd_.
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~TlsLoopbackServer() {
        stopping_ = true;
        // Once the acceptor has ended, no descriptor or thread can be added, so the loops below
        // see complete lists.
        acceptor_.join();
        {
            std::lock_guard lock(mutex_);
            // Wakes threads blocked reading from a silent client; without it the joins could wait
            // forever.
            for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
        }
        for (std::thread& t : connections_) t.join();
        for (int fd : fds_) ::close(fd);
        ::close(listen_fd_);
        SSL_CTX_free(ctx_);
    }
    TlsLoopbackServer(const TlsLoopbackServer&) = delete;
    TlsLoopbackServer& operator=(const TlsLoopbackServer&) = delete;

    std::uint16_t port() const { return port_; }
    std::string url(std::string_view path = "/") const {
        return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
    }
    // The certificate to trust (PEM).
    const std::filesystem::path& cert_file() const { return cert_file_; }

private:
    void make_context() {
        EVP_PKEY* key = EVP_EC_gen("P-256");
        X509* cert = X509_new();
        if (!key || !cert) throw std::runtime_error("no key or certificate");
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        // Valid from an hour ago until a day ahead.
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
        // Issuer and subject are the same, so the certificate is self-signed and can itself be the
        // client's trust anchor.
        X509_set_issuer_name(cert, name);
        X509V3_CTX v3;
        X509V3_set_ctx_nodb(&v3);
        X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
        // Clients that connect by address match it against the IP entry of the subject alternative
        // name, not a DNS name.
        for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"}, std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
            X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
            if (!ext) throw std::runtime_error("no certificate extension");
            X509_add_ext(cert, ext, -1);
            X509_EXTENSION_free(ext);
        }
        // Signing comes after every field and extension is set, since the signature covers them.
        if (X509_sign(cert, key, EVP_sha256()) == 0) throw std::runtime_error("certificate not signed");
        FILE* out = std::fopen(cert_file_.c_str(), "w");
        if (!out) throw std::runtime_error("certificate file not written");
        PEM_write_X509(out, cert);
        std::fclose(out);
        ctx_ = SSL_CTX_new(TLS_server_method());
        if (!ctx_ || SSL_CTX_use_certificate(ctx_, cert) != 1 || SSL_CTX_use_PrivateKey(ctx_, key) != 1) {
            throw std::runtime_error("TLS context not made");
        }
        // The context holds its own references to both, so the local ones can go.
        X509_free(cert);
        EVP_PKEY_free(key);
    }

    void accept_loop() {
        while (!stopping_) {
            pollfd p{listen_fd_, POLLIN, 0};
            // The 20 ms timeout lets the loop notice stopping_ when no client connects.
            if (::poll(&p, 1, 20) <= 0) continue;
            const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            std::lock_guard lock(mutex_);
            fds_.push_back(fd);
            connections_.emplace_back([this, fd] { serve(fd); });
        }
    }

    void serve(int fd) {
        SSL* ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) {
            std::string head;
            char buf[4096];
            // Searches all bytes so far, so a blank line split across two reads is still found.
            while (head.find("\r\n\r\n") == std::string::npos) {
                const int n = SSL_read(ssl, buf, sizeof buf);
                if (n <= 0) break;
                head.append(buf, static_cast<std::size_t>(n));
            }
            const std::size_t end = head.find("\r\n\r\n");
            if (end != std::string::npos) {
                // Runs on the connection's thread without a lock: handlers may overlap and must
                // guard shared state, and an exception leaving one ends the process.
                const std::string answer = handler_(head.substr(0, end));
                SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
                SSL_shutdown(ssl);
            }
        }
        SSL_free(ssl);
        ::shutdown(fd, SHUT_WR);
    }

    std::filesystem::path cert_file_;
    Handler handler_;
    SSL_CTX* ctx_ = nullptr;
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    std::mutex mutex_;
    // Descriptors stay open here until destruction, so a finished connection's number cannot be
    // reused before the shutdown loop reaches it.
    std::vector<int> fds_;
    std::vector<std::thread> connections_;
};

}  // namespace orvi::http::testing
