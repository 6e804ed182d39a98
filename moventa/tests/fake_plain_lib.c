/* A shared library that is no NIF library: it has no nif_init. */
__attribute__((visibility("default"))) int plain_code(int x) { return x * 2; }
