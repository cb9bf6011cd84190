// The mapping of curl's results to the stream errors of ERRORS.md.
#include "engine/engine.h"

namespace cf {

CFStreamError curl_engine_map_error(CURL* easy, CURLcode rc, bool ftp) {
    auto net = [](SInt32 code) { return CFStreamError{kCFStreamErrorDomainNetwork, code}; };
    CurlTransfer* owner = owner_of(easy);
    if (owner != nullptr && owner->socket_errno != 0) {
        return CFStreamError{kCFStreamErrorDomainPOSIX, owner->socket_errno};
    }
    switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        return net(-1003);
    case CURLE_COULDNT_CONNECT:
        return net(-1004);
    case CURLE_OPERATION_TIMEDOUT:
        return net(-1001);
    case CURLE_PEER_FAILED_VERIFICATION:
        return net(-1202);
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
        return net(-1200);
    case CURLE_TOO_MANY_REDIRECTS:
        return net(-1007);
    case CURLE_UNSUPPORTED_PROTOCOL:
        return net(-1002);
    case CURLE_URL_MALFORMAT:
        return net(-1000);
    default:
        break;
    }
    if (ftp) {
        long reply = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &reply);
        if (reply >= 400 && reply <= 599) {
            return CFStreamError{kCFStreamErrorDomainFTP, static_cast<SInt32>(reply)};
        }
        switch (rc) {
        case CURLE_LOGIN_DENIED:
            return CFStreamError{kCFStreamErrorDomainFTP, 530};
        case CURLE_REMOTE_FILE_NOT_FOUND:
        case CURLE_REMOTE_ACCESS_DENIED:
        case CURLE_FTP_COULDNT_RETR_FILE:
            return CFStreamError{kCFStreamErrorDomainFTP, 550};
        case CURLE_REMOTE_DISK_FULL:
            return CFStreamError{kCFStreamErrorDomainFTP, 552};
        case CURLE_UPLOAD_FAILED:
            return CFStreamError{kCFStreamErrorDomainFTP, 553};
        case CURLE_FTP_ACCEPT_FAILED:
        case CURLE_FTP_ACCEPT_TIMEOUT:
        case CURLE_FTP_WEIRD_PASV_REPLY:
        case CURLE_FTP_WEIRD_227_FORMAT:
        case CURLE_FTP_CANT_GET_HOST:
        case CURLE_FTP_PORT_FAILED:
            return CFStreamError{kCFStreamErrorDomainFTP, 425};
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_FTP_WEIRD_PASS_REPLY:
            return net(-1011);
        default:
            break;
        }
    }
    switch (rc) {
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
        return net(-1005);
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
        return net(-1011);
    default:
        return net(-1);
    }
}

}  // namespace cf
