// Types by file name extension.
