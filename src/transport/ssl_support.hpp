#pragma once
// Process-wide set-up of the SSL library for the engine.
// Both calls are idempotent and may be called from any thread; they do nothing when the
// library is already in the wanted state. OPENSSL_cleanup is never called.
int initialize_ssl(void);
void terminate_ssl(void);
