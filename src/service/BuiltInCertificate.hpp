#pragma once
// The default trust anchor of the built-in HTTPS client (CppHttpHelper).
//
// The client trusts exactly one CA: HttpClientSettings::trustedCaPem, whose default is this
// constant: the public, self-signed root certificate the client has always shipped with. That
// root expired on 30 May 2020, so a client left on the default cannot complete a verified
// handshake with any server today; verification is never relaxed for it. Whoever deploys the
// built-in client sets the trusted CA (PEM, one or more certificates) in its settings.

namespace Halvoric::Qrv {

// PEM text ("\n" line ends) of the built-in trusted CA certificate.
extern const char* const COMODO_CERTIFICATE;

}  // namespace Halvoric::Qrv
