#!/bin/sh
# The message bus of scripts/run.sh's private session. Its own log (service
# activations, resource limits) goes to the system log only, and the services
# it starts on demand (dconf, the accessibility bus) write to no terminal:
# they inherit this standard error.
exec dbus-daemon --syslog-only "$@" 2>/dev/null
