/* shared_library.c - the one source of the shared library targets.
 *
 * LQFIO32 is lqfcore linked whole, and lqfadmin is lqfadmincore and lqfcore
 * linked whole; their version scripts (Linux) keep only the LQF_ and the
 * lqfadmin_ functions visible. CMake needs at least one source per target. */
