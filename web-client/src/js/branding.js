// The branding screen.

window.Dravik = window.Dravik || {};

window.Dravik.branding = {};
