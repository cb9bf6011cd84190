// The registered reason phrase of an HTTP error status (400-511), or null.
#pragma once

const char* http_registered_reason(long status);
