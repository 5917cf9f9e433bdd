// The browser tests' hero: proves the module was served and run under the page's policy.
export default function hero(element) {
  const line = document.createElement('p');
  line.className = 'hero-tagline';
  line.textContent = 'Fix things together.';
  element.append(line);
  element.dataset.heroReady = '';
}
