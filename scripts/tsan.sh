#!/usr/bin/env bash
# The thread sanitizer stage: builds the tsan preset with only what the
# threaded tests need and runs them - the stream layer's tests (cf_tests)
# and, through norv, the load, soak and abort tests.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
cmake --preset tsan -DXFER_WERROR=ON >/dev/null
cmake --build --preset tsan -j"$jobs" --target cf_tests norv_cli trell_xfer
# The resident-memory bound of a stalled consumer is left to the other
# builds: under this sanitizer resident memory is mostly its shadow memory.
ctest --preset tsan -j"$jobs" \
  -R '^(FileStreams|FtpStreams|FtpTimeouts|FtpUploads|HttpStreams|HttpsStreams|RunLoop|StreamEvents|ByteRing|ConstantStrings)\.|^e2e\.test_load\.|^e2e\.test_abort_destroy$' \
  -E 'AConsumerThatStopsReadingHoldsTheMemoryBounded'
