// A module without the entry point the host looks for.
extern "C" __attribute__((visibility("default"))) int not_main() {
    return 0;
}
