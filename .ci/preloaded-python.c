/* The interpreter with a sanitizer runtime loaded before everything else, for an
 * environment whose bin/python this becomes. The runtime goes in through the
 * dynamic loader's --preload, not through LD_PRELOAD: what the interpreter starts
 * (shells, sleep, the fakes' own shells) then runs without it, as it must, since
 * sh and bash crash with ThreadSanitizer's runtime preloaded; a Python child
 * started through sys.executable comes back here and gets the runtime again.
 * --argv0 keeps argv[0] as called, so sys.executable and the environment's
 * prefix are what they would be without this launcher, and the environment the
 * interpreter sees is untouched.
 *
 * Built by .ci/run (as C, by g++) with LOADER (the interpreter's ELF
 * interpreter), RUNTIME (the shared runtime) and INTERPRETER (the real python)
 * defined as string literals. */
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

int main(int argc, char **argv) {
  char **args = calloc((size_t)argc + 6, sizeof *args);
  if (args == NULL) return 127;
  int n = 0;
  args[n++] = LOADER;
  args[n++] = "--preload";
  args[n++] = RUNTIME;
  args[n++] = "--argv0";
  args[n++] = argv[0];
  args[n++] = INTERPRETER;
  for (int i = 1; i < argc; i++) args[n++] = argv[i];
  execv(LOADER, args);
  perror(LOADER);
  return 127;
}
