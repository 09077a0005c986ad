// Entry of index.html: the controller window and the application windows.

import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { bootIndex } from './roots/boot';
import { WindowSwitch } from './roots/WindowSwitch';
import './theme/fonts.css';
import './theme/tokens.css';
import './styles/main.css';
import './styles/notices.css';
import './styles/wipe.css';
import './styles/settings.css';
import './styles/chrome.css';
import './styles/typing.css';

bootIndex();
const element = document.getElementById('root');
if (element === null) throw new Error('index.html has no #root element');
createRoot(element).render(
  <StrictMode>
    <WindowSwitch />
  </StrictMode>,
);
