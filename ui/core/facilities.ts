// Shell facilities that few sessions need, loaded on first use so they stay out of the page's
// main script (each is a small chunk of its own in the build).
export const dialog = () => import("./dialog");
export const path = () => import("./path");
