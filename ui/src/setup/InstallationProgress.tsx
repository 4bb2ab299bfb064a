// The installation progress widget's place in the frame. It is always
// mounted, on every route, and decides itself when it shows; for now it
// never does.
export function InstallationProgress() {
  return null;
}
