// The precompiled headers of one group of targets are made with this otherwise empty library.
