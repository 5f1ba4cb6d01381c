// The files screen.

window.Dravik = window.Dravik || {};

window.Dravik.files = {};
