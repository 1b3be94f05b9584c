// Keeps every library non-empty while a subsystem folder has no sources yet.
namespace holven { int library_anchor = 0; }
