// Linked into the Linux program (with -Wl,--wrap for each name below) so
// that it runs on glibc 2.28 and later, whichever glibc builds it: every
// call that a newer glibc would bind to a version above 2.28 goes through
// these functions to the version that glibc 2.28 for x86-64 has. Building
// on Debian 12 would otherwise ask for GLIBC_2.36, which RHEL 8 and 9,
// openSUSE Leap 15 and Debian 11 do not have. The functions are the same;
// only their version names moved (threads into libc in 2.34, stat in 2.33).
// A call that needs one more shows in CI (.ci/release.sh names the symbol
// above 2.28); it goes here and into the list in CMakeLists.txt.
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#define MARVOLIX_OLD(name) __asm__(".symver old_" #name "," #name "@GLIBC_2.2.5")

// The linker's --wrap takes the reserved names __wrap_NAME.
// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
extern "C" {

MARVOLIX_OLD(pthread_create);
MARVOLIX_OLD(pthread_join);
MARVOLIX_OLD(pthread_detach);
MARVOLIX_OLD(pthread_once);
MARVOLIX_OLD(pthread_sigmask);
MARVOLIX_OLD(pthread_key_create);
MARVOLIX_OLD(pthread_key_delete);
MARVOLIX_OLD(pthread_getspecific);
MARVOLIX_OLD(pthread_setspecific);
MARVOLIX_OLD(__libc_start_main);
MARVOLIX_OLD(__fxstat64);
MARVOLIX_OLD(__xstat64);
__asm__(".symver old___fxstatat64,__fxstatat64@GLIBC_2.4");
__asm__(".symver old_getentropy,getentropy@GLIBC_2.25");

int old_pthread_create(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
int old_pthread_join(pthread_t, void**);
int old_pthread_detach(pthread_t);
int old_pthread_once(pthread_once_t*, void (*)());
int old_pthread_sigmask(int, const sigset_t*, sigset_t*);
int old_pthread_key_create(pthread_key_t*, void (*)(void*));
int old_pthread_key_delete(pthread_key_t);
void* old_pthread_getspecific(pthread_key_t);
int old_pthread_setspecific(pthread_key_t, const void*);
int old___fxstat64(int, int, struct stat64*);
int old___xstat64(int, const char*, struct stat64*);
int old___fxstatat64(int, int, const char*, struct stat64*, int);
int old_getentropy(void*, std::size_t);

using Main = int (*)(int, char**, char**);
using Init = void (*)(int, char**, char**);
int old___libc_start_main(Main, int, char**, Init, void (*)(), void (*)(), void*);

int __wrap_pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*), void* argument) {
  return old_pthread_create(thread, attributes, start, argument);
}
int __wrap_pthread_join(pthread_t thread, void** result) { return old_pthread_join(thread, result); }
int __wrap_pthread_detach(pthread_t thread) { return old_pthread_detach(thread); }
int __wrap_pthread_once(pthread_once_t* once, void (*function)()) { return old_pthread_once(once, function); }
int __wrap_pthread_sigmask(int how, const sigset_t* set, sigset_t* old) { return old_pthread_sigmask(how, set, old); }
int __wrap_pthread_key_create(pthread_key_t* key, void (*destructor)(void*)) {
  return old_pthread_key_create(key, destructor);
}
// The C++ runtime asks whether threads are linked in by this weak name.
int __wrap___pthread_key_create(pthread_key_t* key, void (*destructor)(void*)) {
  return old_pthread_key_create(key, destructor);
}
int __wrap_pthread_key_delete(pthread_key_t key) { return old_pthread_key_delete(key); }
void* __wrap_pthread_getspecific(pthread_key_t key) { return old_pthread_getspecific(key); }
int __wrap_pthread_setspecific(pthread_key_t key, const void* value) { return old_pthread_setspecific(key, value); }

// glibc before 2.33 exports stat only behind these, with the kernel's
// structure version (1 on x86-64).
int __wrap_fstat64(int descriptor, struct stat64* status) { return old___fxstat64(1, descriptor, status); }
int __wrap_stat64(const char* path, struct stat64* status) { return old___xstat64(1, path, status); }
int __wrap_fstatat64(int directory, const char* path, struct stat64* status, int flags) {
  return old___fxstatat64(1, directory, path, status, flags);
}

// Only std::random_device, which the program does not use, asks for it.
std::uint32_t __wrap_arc4random() {
  std::uint32_t value = 0;
  old_getentropy(&value, sizeof value);
  return value;
}

// The C++ runtime reads this to skip atomic operations in a process of one
// thread; 0 keeps them, which is always right.
char __wrap___libc_single_threaded = 0;

// The exception unwinder's fast lookup (glibc 2.35). The program throws
// nothing it catches: a failed lookup ends a throw in std::terminate, as
// any uncaught throw ends.
int __wrap__dl_find_object(void*, void*) { return -1; }

// The start files of glibc 2.34 and later leave the program's constructors
// to __libc_start_main@GLIBC_2.34; the older entry point runs those given
// as its init argument, so they are run here, on every glibc (the
// preinit ones, which this program has none of, are the loader's).
extern Init __init_array_start[] __attribute__((visibility("hidden")));
extern Init __init_array_end[] __attribute__((visibility("hidden")));

static void runConstructors(int argc, char** argv, char** environment) {
  for (Init* f = __init_array_start; f != __init_array_end; ++f) (*f)(argc, argv, environment);
}

int __wrap___libc_start_main(Main main, int argc, char** argv, Init init, void (*fini)(), void (*rtldFini)(),
                             void* stackEnd) {
  return old___libc_start_main(main, argc, argv, init != nullptr ? init : runConstructors, fini, rtldFini, stackEnd);
}

}  // extern "C"
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
