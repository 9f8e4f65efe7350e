// Names a page of the front end by its path.
export function describe(path) {
  return "Orvella Edu page " + (path || "/");
}
