window.__tarvelBuild = "4491821f36";
window.__tarvelReady = true;
// As the page does once its first snapshot is on screen.
window.__tarvelFirstDrawn = Date.now();
