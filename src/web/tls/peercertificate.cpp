// Debian's civetweb loads the TLS library by its development names, "libssl.so" and
// "libcrypto.so", and asks it for SSL_get_peer_certificate, which OpenSSL 3 only has as
// SSL_get1_peer_certificate: it calls the missing function and crashes on the first HTTPS
// connection. The station loads this library, whose name is "libssl.so", before the server
// starts: the server's load then finds it, and through it the system's libssl.so.3, with the
// one function added. No header: OpenSSL's own turns the old name into a macro.

extern "C" {

struct ssl_st;
struct x509_st;

x509_st* SSL_get1_peer_certificate(const ssl_st* ssl);

__attribute__((visibility("default"))) x509_st* SSL_get_peer_certificate(const ssl_st* ssl)
{
    return SSL_get1_peer_certificate(ssl); // the old name took a reference too
}
}
