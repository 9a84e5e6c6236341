#!/bin/sh
# Runs a command in a mount namespace of its own with an empty /var/tmp: private-var-tmp.sh COMMAND...
# The program allows one instance per machine through a lock file in /var/tmp; with a /var/tmp of
# their own, program tests can run side by side. Needs the right to make a mount namespace (root).
# BRENLO_OWN_VAR_TMP tells the command that no other program shares its /var/tmp.
exec unshare -m sh -c 'mount -t tmpfs tmpfs /var/tmp && export BRENLO_OWN_VAR_TMP=1 && exec "$@"' sh "$@"
