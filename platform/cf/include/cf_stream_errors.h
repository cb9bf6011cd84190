// The stream errors, one row each. Everything else that knows an error
// number comes from this table: the named constants (cf.h), the engine's
// mapping of curl's results, the descriptions of CFxStreamCopyError, which
// errors a broken download resumes after, the command line's exit status,
// and the error tables of
// platform/cf/ERRORS.md and docs/trell.xfer.md (the documentation test
// reads this file and checks both against it).
//
// X(name, domain, number, retryable, exit, curl, text, meaning, advice)
//   domain     Network or FTP (kCFStreamErrorDomain...)
//   retryable  1: a new attempt can mend it, so a broken download resumes
//   exit       the exit status of `norv get` and `norv put` for a transfer
//              that ends in it: the code curl gives for the same failure (0:
//              none of its own, the CLI's code for any other failure); an
//              FTP upload refused with a reply of no other row, or 550,
//              gives curl's upload failure instead (cli/exit_codes.cpp)
//   curl       the curl results that become this error, in the order the
//              engine tries them: CF_CURL_SSH (SFTP, first),
//              CF_CURL_EARLY (any protocol), CF_CURL_FTP (FTP, after the
//              server's own 4xx/5xx reply),
//              CF_CURL_LATE (any protocol, after that reply), CF_CURL_NONE
//   text       the description's template ("": the domain's own text);
//              {where} the host and port, {host} the host name, {peer} the
//              host name or, without one, {where}, {path} the local file,
//              {scheme} the URL's scheme and a blank, {errno} the system's
//              text, {detail} " (curl's message)" when there is one
//   meaning    the row of the reference (the object's error table; "": not
//   advice     listed there), and what a user can do about it
//
// A row's text may have variants chosen by what the stream knew (the
// errno, a proxy's answer, the certificate check); errors/error_text.cpp
// has them, before the template.
#pragma once

// clang-format off
#define CF_STREAM_ERRORS(X) \
    X(kCFStreamErrorCancelled, Network, -128, 0, 0, CF_CURL_NONE, \
      "cancelled", \
      "", "") \
    X(kCFStreamErrorBadURL, Network, -1000, 0, 3, CF_CURL_EARLY(CURLE_URL_MALFORMAT), \
      "bad URL{detail}", \
      "bad URL: it cannot be parsed, or names no host (or an `ftp` path holds a line break or NUL)", \
      "check the URL") \
    X(kCFStreamErrorTimedOut, Network, -1001, 1, 28, CF_CURL_EARLY(CURLE_OPERATION_TIMEDOUT), \
      "timed out waiting for {where}{detail}", \
      "timed out: no connection within the connect timeout, or no data for the stall timeout", \
      "check that the server is up; raise `timeout` (or `CF_CONNECT_TIMEOUT` / `CF_STALL_TIMEOUT`) for slow " \
      "servers; `retries` resumes a stalled download") \
    X(kCFStreamErrorUnsupportedURL, Network, -1002, 0, 1, CF_CURL_EARLY(CURLE_UNSUPPORTED_PROTOCOL), \
      "a redirect to the {scheme}URL at {where} was refused: only http and https are followed", \
      "unsupported URL, e.g. a redirect to another scheme (only http and https are followed)", \
      "download the redirect's target yourself") \
    X(kCFStreamErrorHostNotFound, Network, -1003, 0, 6, \
      CF_CURL_EARLY(CURLE_COULDNT_RESOLVE_HOST, CURLE_COULDNT_RESOLVE_PROXY), \
      "could not resolve host {host}", \
      "host name not found", \
      "check the host name, the network and the name servers") \
    X(kCFStreamErrorCannotConnect, Network, -1004, 1, 7, CF_CURL_EARLY(CURLE_COULDNT_CONNECT), \
      "could not connect to {where}{detail}", \
      "cannot connect: refused or unreachable (or a proxy refused the tunnel)", \
      "check the host and port; is a server listening there? a proxy setting?") \
    X(kCFStreamErrorConnectionLost, Network, -1005, 1, 18, \
      CF_CURL_LATE(CURLE_PARTIAL_FILE, CURLE_RECV_ERROR, CURLE_SEND_ERROR, CURLE_GOT_NOTHING, CURLE_HTTP2_STREAM), \
      "connection to {where} lost before the transfer was complete{detail}", \
      "connection lost before all data arrived", \
      "try again, or set `retries`; the server closed or reset the connection") \
    X(kCFStreamErrorTooManyRedirects, Network, -1007, 0, 47, CF_CURL_EARLY(CURLE_TOO_MANY_REDIRECTS), \
      "too many redirects from {where}", \
      "too many redirects (more than `maxredirs`, 10 by default)", \
      "check the URL; the server may redirect in a loop") \
    X(kCFStreamErrorBadServerResponse, Network, -1011, 0, 8, \
      CF_CURL_LATE(CURLE_WEIRD_SERVER_REPLY, CURLE_FTP_WEIRD_PASS_REPLY, CURLE_BAD_CONTENT_ENCODING, CURLE_HTTP2), \
      "bad response from {where}{detail}", \
      "bad server response: not HTTP/1.x, a malformed or oversized header, a Content-Length that does not frame " \
      "the body, or (with `compressed` 1) a corrupt or cut-off content coding", \
      "the server is not an HTTP server, or broken; for a bad coding, `compressed 0` stores the body as sent") \
    X(kCFStreamErrorFileNotFound, Network, -1100, 0, 37, CF_CURL_NONE, \
      "cannot read {path}: {errno}", \
      "the file does not exist or is a folder (`file` URLs; a `bodyfile` gone before it is sent)", \
      "check the path") \
    X(kCFStreamErrorNotRegularFile, Network, -1101, 0, 37, CF_CURL_NONE, \
      "cannot read {path}: not a regular file", \
      "not a regular file (a pipe, socket or device)", \
      "download regular files only") \
    X(kCFStreamErrorNoPermission, Network, -1102, 0, 37, CF_CURL_NONE, \
      "cannot read {path}: {errno}", \
      "no permission to read the file", \
      "check the file's permissions") \
    X(kCFStreamErrorSecureConnectionFailed, Network, -1200, 0, 35, \
      CF_CURL_EARLY(CURLE_SSL_CONNECT_ERROR, CURLE_SSL_CERTPROBLEM, CURLE_SSL_CIPHER, CURLE_SSL_CACERT_BADFILE, \
                    CURLE_USE_SSL_FAILED, CURLE_SSL_ENGINE_NOTFOUND, CURLE_SSL_ENGINE_SETFAILED, \
                    CURLE_SSL_ENGINE_INITFAILED, CURLE_SSL_SHUTDOWN_FAILED, CURLE_SSL_CRL_BADFILE, \
                    CURLE_SSL_ISSUER_ERROR, CURLE_SSL_PINNEDPUBKEYNOTMATCH, CURLE_SSL_INVALIDCERTSTATUS, \
                    CURLE_SSL_CLIENTCERT), \
      "secure connection to {where} failed{detail}", \
      "secure connection failed (TLS handshake; TLS against a plain port; an FTP server without `AUTH TLS` when " \
      "`ftptls` is 2; active mode over TLS)", \
      "check `https` or `ftps` against the server's port and TLS versions; `ftptls 1` accepts a server without " \
      "TLS; `passive 1` for FTP over TLS") \
    X(kCFStreamErrorCertificateNotTrusted, Network, -1202, 0, 60, CF_CURL_EARLY(CURLE_PEER_FAILED_VERIFICATION), \
      "certificate of {peer} not trusted{detail}", \
      "the server's certificate is not trusted, or not for this host", \
      "give the right CA in `SSL_CERT_FILE`; use the host name the certificate names") \
    X(kCFStreamErrorSSHHostKeyUnknown, Network, -1210, 0, 60, CF_CURL_NONE, \
      "the host key of {where} is unknown{detail}", \
      "SFTP: the server's host key is not in the known_hosts file (`knownhosts`); nothing was sent to it", \
      "compare the fingerprint in the notice with the server's own; if it is the server's, set `hostkey` to it or " \
      "add the key to the known_hosts file") \
    X(kCFStreamErrorSSHHostKeyChanged, Network, -1211, 0, 60, CF_CURL_SSH(CURLE_PEER_FAILED_VERIFICATION), \
      "the host key of {where} has changed{detail}", \
      "SFTP: the server's host key differs from the one in the known_hosts file, or from `hostkey`; nothing was " \
      "sent to it", \
      "someone may pose as the server; if its owner confirms the new key, set `hostkey` to it or mend the " \
      "known_hosts file") \
    X(kCFStreamErrorSSHKeyUnusable, Network, -1212, 0, 67, CF_CURL_NONE, \
      "the private key {path} cannot be used{detail}", \
      "SFTP: the private key (`sshkey`) cannot be read, or its passphrase (`password`) is wrong", \
      "check `sshkey` and the file's permissions; give the key's passphrase in `password`") \
    X(kCFStreamErrorSSHLoginRefused, Network, -1213, 0, 67, CF_CURL_SSH(CURLE_LOGIN_DENIED), \
      "{where} refused the SSH login{detail}", \
      "SFTP login refused (user name, key or password)", \
      "check `username` (or the URL's user@), `sshkey` and `password`") \
    X(kCFStreamErrorSFTPNoSuchFile, Network, -1214, 0, 78, CF_CURL_SSH(CURLE_REMOTE_FILE_NOT_FOUND), \
      "{where} has no file or folder {path}{detail}", \
      "SFTP: no such file or folder (for an upload: no such folder)", \
      "check the path: SFTP paths start at the server's root (`/~/` for the home folder)") \
    X(kCFStreamErrorSFTPPermissionDenied, Network, -1215, 0, 9, CF_CURL_SSH(CURLE_REMOTE_ACCESS_DENIED), \
      "{where} denied access to {path}{detail}", \
      "SFTP: permission denied", \
      "check your rights on the server's file or folder") \
    X(kCFStreamErrorDataDigestMismatch, Network, -1300, 0, 0, CF_CURL_NONE, \
      "the data from {where} does not match the digest its server sent", \
      "the data does not match its digest: the `checksum` set, or the digest the server sent with it " \
      "(`serverdigest`); the older file, or the matrix's text, is kept", \
      "check the checksum; try again (the data was corrupted on the way, or the resource changed)") \
    X(kCFStreamErrorUnknown, Network, -1, 0, 0, CF_CURL_NONE, \
      "transfer with {where} failed{detail}", \
      "any other failure", \
      "") \
    X(kCFStreamErrorFTPServiceNotAvailable, FTP, 421, 1, 18, CF_CURL_NONE, \
      "", \
      "", "") \
    X(kCFStreamErrorFTPNoDataConnection, FTP, 425, 1, 7, \
      CF_CURL_FTP(CURLE_FTP_ACCEPT_FAILED, CURLE_FTP_ACCEPT_TIMEOUT, CURLE_FTP_WEIRD_PASV_REPLY, \
                  CURLE_FTP_WEIRD_227_FORMAT, CURLE_FTP_CANT_GET_HOST, CURLE_FTP_PORT_FAILED), \
      "no data connection with {where}{detail}", \
      "FTP: no data connection, or the transfer was aborted by the server", \
      "try `passive 0` (or 1), check firewalls, try again") \
    X(kCFStreamErrorFTPTransferAborted, FTP, 426, 1, 18, CF_CURL_NONE, \
      "", \
      "FTP: no data connection, or the transfer was aborted by the server", \
      "try `passive 0` (or 1), check firewalls, try again") \
    X(kCFStreamErrorFTPLocalError, FTP, 451, 1, 18, CF_CURL_NONE, \
      "", \
      "FTP: no data connection, or the transfer was aborted by the server", \
      "try `passive 0` (or 1), check firewalls, try again") \
    X(kCFStreamErrorFTPLoginRefused, FTP, 530, 0, 67, CF_CURL_FTP(CURLE_LOGIN_DENIED), \
      "", \
      "FTP login refused", \
      "check `username` and `password`; without them the login is anonymous") \
    X(kCFStreamErrorFTPFileUnavailable, FTP, 550, 0, 78, \
      CF_CURL_FTP(CURLE_REMOTE_FILE_NOT_FOUND, CURLE_REMOTE_ACCESS_DENIED, CURLE_FTP_COULDNT_RETR_FILE), \
      "", \
      "FTP: no such file or folder, or no permission", \
      "check the path and your rights on the server") \
    X(kCFStreamErrorFTPStorageExceeded, FTP, 552, 0, 70, CF_CURL_FTP(CURLE_REMOTE_DISK_FULL), \
      "", \
      "FTP: storage exceeded (upload)", \
      "free room on the server") \
    X(kCFStreamErrorFTPFileNameNotAllowed, FTP, 553, 0, 25, CF_CURL_FTP(CURLE_UPLOAD_FAILED), \
      "", \
      "FTP: file name not allowed (upload)", \
      "choose another name")
// clang-format on
