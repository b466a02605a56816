int fe_main(int argc, char** argv);

int main(int argc, char** argv) { return fe_main(argc, argv); }
