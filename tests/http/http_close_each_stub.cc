// Temporary: the site engine defines this once it is merged.
int http_close_each = 0;
