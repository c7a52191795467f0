// The page's build id, fixed when the page is built; the application reports the id of the
// page it embeds as the snapshot's ui_build.
export const BUILD_ID: string = __TARVEL_BUILD__;
