int fe_main(int, char**) { return 255; }
