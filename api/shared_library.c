/* shared_library.c - the one source of the LQFIO32 shared library target.
 *
 * The shared library is lqfcore linked whole; the version script keeps only
 * the LQF_ exports visible. CMake needs at least one source per target. */
