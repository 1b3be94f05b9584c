// The window tests run GTK and WebKit in this process. Their libraries keep
// caches for the life of the process (fontconfig's patterns, D-Bus and GLib
// singletons, the JavaScript engine's heap), which the leak checker would
// report at exit; those are not ours to free. The executable itself ends with
// _exit and is not checked.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n"
         "leak:libdbus-1.so\n"
         "leak:libglib-2.0.so\n"
         "leak:libjavascriptcoregtk-4.1.so\n";
}
