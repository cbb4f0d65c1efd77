// Paths, opening files with the shared messages, mount points, the directory
// walk and the removal of files and trees.
#pragma once
#include <cstdio>
#include <mntent.h>
#include <sys/stat.h>

// Directory-walk callback: 1 = go on, 0 = failure, 2 (from a directory
// action called before the contents) = do not descend.
using file_action_fn = int (*)(const char *path, struct stat *status, void *user_data);

// remove_file flags, as rm passes -r, -f and -i.
constexpr int om_remove_recursive = 4;
constexpr int om_remove_force = 8;
constexpr int om_remove_interactive = 16;

char *concat_path_file(const char *path, const char *name);
char *concat_subpath_file(const char *path, const char *name);
char *om_get_last_path_component(char *path);
// NULL (after a message) when a relative path meets an unknown current directory.
char *om_simplify_path(const char *path);
// buffer: NULL, or a heap block of at least 4098 bytes.
char *xgetcwd(char *buffer);
char *xreadlink(const char *path);

FILE *om_wfopen(const char *path, const char *mode);
FILE *om_wfopen_input(const char *name);
FILE *om_xfopen(const char *path, const char *mode);
int om_fclose_nonstdin(FILE *stream);
int om_xprint_and_close_file(FILE *stream);
int om_xprint_file_by_name(const char *path);
int device_open(const char *device, int mode);

struct mntent *find_mount_point(const char *name, const char *table);
char *find_real_root_device_name();

int recursive_action(const char *path, int recurse, int follow_links, int depth_first,
                     file_action_fn file_action, file_action_fn dir_action, void *user_data);
int remove_file(const char *path, int flags);
int om_ask_confirmation();
