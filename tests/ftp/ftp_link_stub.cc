// Connection settings normally defined with connect_site; here until that lands.
int ftp_use_passive = 1;
int http_close_each = 0;
