// A loadable module that is not an effect: it exports no entry point.
extern "C" __attribute__((visibility("default"))) int hzNotAnEffect() {
  return 1;
}
