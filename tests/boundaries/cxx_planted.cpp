// A small library for the test of the C-API-only check: built with hidden
// visibility as libcf and libnorv are, one C export, and one C++ function
// exported on purpose, which the check must name.
extern "C" __attribute__((visibility("default"))) int cxx_planted_c_api(void) {
    return 1;
}

namespace cxx_planted {
__attribute__((visibility("default"))) int exported_by_mistake(int n) {
    return n + 1;
}
int hidden_inside(int n) {
    return exported_by_mistake(n) * 2;
}
}  // namespace cxx_planted
