#pragma once

namespace fnd {

// The crypto library (OpenSSL) behind digests, random bytes, UUIDs and keys, set up once
// for the process without its exit-time cleanup. Worker threads live for the process and
// may still be hashing or drawing random bytes while main returns; the library's own
// atexit cleanup would free its algorithm tables and generators under them. Everything in
// the platform layer that calls the library calls `start()` first (it is run-once and
// cheap); the set-up also runs before main, ahead of any other user that would register
// the cleanup.
class CryptoLibrary {
  public:
    // True when the library is usable.
    static bool start();
};

}  // namespace fnd
