# Executables: the daemon and its companion tools.
