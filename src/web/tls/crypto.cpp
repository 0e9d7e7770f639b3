// The name "libcrypto.so" for Debian's civetweb, which loads the TLS library by its development
// names: this library only brings the system's libcrypto.so.3 with it.
extern "C" __attribute__((visibility("default"))) int kelvor_crypto_name()
{
    return 3;
}
