#pragma once
// libcurl is loaded on the first call of any of its functions, not at process start: it
// and the twenty-odd libraries only it needs (TLS, HTTP/2, SSH, LDAP, Kerberos, IDN) cost
// start-up time, and the first request is made after launch, on the session's own thread.
//
// Callers include <curl/curl.h> and call libcurl as usual; every function the project calls
// is listed in CurlSymbols.h and answered by an entry here that loads the library once (any
// thread; concurrent first calls wait for the one loading) and then jumps straight to
// libcurl's function, arguments untouched (variadic ones too). A library that cannot be
// loaded, or a listed function it lacks, ends the process with a message, as a missing
// library at start did before.

namespace net {

class CurlLibrary {
public:
    // Whether libcurl is loaded in this process.
    static bool loaded();
    // Loads it now (idempotent).
    static void load();
};

}  // namespace net
